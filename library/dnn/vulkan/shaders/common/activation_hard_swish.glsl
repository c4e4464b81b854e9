$VAR$ = $VAR$ * clamp($VAR$*$FLOAT$(0.16666667)+$FLOAT$(0.5), $FLOAT$(0.0), $FLOAT$(1.0));
