/*
 * Hands the command line to run_app and returns its result unchanged.
 */
#include "run_app.hpp"

int main(int argc, char** argv) { return lockwren::app::run_app(argc, argv); }
