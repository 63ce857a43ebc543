/*
 * Program entry: passes the arguments straight to app_main and returns its exit code.
 */
#include "apps/desktop/app/startup.hpp"

int main(int argc, char** argv) { return quorvel::app::app_main(argc, argv); }
