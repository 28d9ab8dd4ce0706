#include "client/app/ClientMain.h"

int main(int argc, char** argv) { return corvessa::clientMain(argc, argv); }
