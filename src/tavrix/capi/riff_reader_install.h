#pragma once

// Plugs the RIFF/WAVE file reader (RiffUtils::read) into the C interface's
// reader seam (riff_reader_seam.h). Any thread; calling it again is harmless.
void installRiffReader();
