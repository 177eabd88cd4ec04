#include "apiserver.hpp"

int main(int argc, char** argv) { return qx::server::apiserver_main(argc, argv); }
