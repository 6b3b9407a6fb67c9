#pragma once

namespace sorvane {

// sorvane-convert: converts MIDI files into format 0 from the command line, by
// the same rules as the window: same name in the output folder, never
// overwrite. The arguments are UTF-8, whatever the platform gave; returns the
// exit status.
int runSorvaneConvert(int argc, char** argv);

}  // namespace sorvane
