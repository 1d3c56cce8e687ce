#include "platform/shell/run.hpp"

int main() { kestrum::run(); }
