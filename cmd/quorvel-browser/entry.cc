/*
 * Hands the command line to qvmain::Main and exits with its status.
 */
#include "cmd/quorvel-browser/main.h"

int main(int argc, char** argv) { return qvmain::Main(argc, argv); }
