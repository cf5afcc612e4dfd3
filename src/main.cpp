/*
 * Passes the arguments to `RelayMain`, whose result becomes the exit status.
 */
#include "process/RelayMain.h"

int main(int argc, char** argv) { return corvane::RelayMain(argc, argv); }
