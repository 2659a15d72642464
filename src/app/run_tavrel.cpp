// The Tavrel application: the audio files named on the command line, opened
// in a window served by the application's own service on 127.0.0.1.
#include "app/startup.hpp"

int main(int argc, char** argv) { return tavrel::app::run_application(argc, argv); }
