$VAR$ = $VAR$ / (abs($VAR$) + $FLOAT$(1.0));
