$VAR$ = max($VAR$, $FLOAT$(0.0));
