/*
 * Entry point: calls kestrum::run, and main returns zero once it returns.
 */
#include "shell/run.hpp"

int main() { kestrum::run(); }
