$VAR$ = tanh(clamp($VAR$, $FLOAT$(-10.0), $FLOAT$(10.0)));
