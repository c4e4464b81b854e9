$VAR$ = $FLOAT$(1.0) / ($FLOAT$(1.0) + exp(min(-$VAR$, $FLOAT$(11.0))));
