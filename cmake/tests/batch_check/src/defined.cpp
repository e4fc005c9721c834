// Compiled alone: its definition must not reach the batch, nor the batch's names it.
#ifndef CHECK_VALUE
#error CHECK_VALUE comes from the source property
#endif
int defined_value() { return CHECK_VALUE; }
