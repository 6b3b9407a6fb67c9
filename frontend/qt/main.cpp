/*
 * Passes the arguments on and exits with the status run returns.
 */
#include "frontend/qt/converter_app.h"

int main(int argc, char** argv) { return sorvane::ConverterApp::run(argc, argv); }
