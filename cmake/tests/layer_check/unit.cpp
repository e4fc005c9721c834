// A translation unit for the layer check's libraries.
int vistrel_layer_check_unit() { return 0; }
