$VAR$ = $VAR$ / ($FLOAT$(1.0) + exp(-$VAR$));
