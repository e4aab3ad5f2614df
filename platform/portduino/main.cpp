/*
 * Passes the command line to portduino::run and returns its status.
 */
#include "Portduino.h"

int main(int argc, char** argv) { return portduino::run(argc, argv); }
