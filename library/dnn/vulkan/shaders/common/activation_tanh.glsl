$VAR$ = tanh($VAR$);
