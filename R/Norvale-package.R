# Norvale's R layer. The compiled entry points are registered in
# src/init.cpp and reached with .Call(name, ..., PACKAGE = "Norvale").
NULL
