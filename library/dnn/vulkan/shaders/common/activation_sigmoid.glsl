$VAR$ = $FLOAT$(1.0) / ($FLOAT$(1.0) + exp(-$VAR$));
