#include "app/app.h"

int main(int argc, char** argv) { return tessiver::run_program(argc, argv); }
