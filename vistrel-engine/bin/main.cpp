#include "vistrel/engine/entry.hpp"

#include "dispatch.hpp"

int main(int argc, char** argv) { return vistrel::engine::engine_main(argc, argv, vistrel::engine::dispatch_command); }
