// Where tests change how the measurement behaves, process-wide: a
// resampler that is missing or fails, and the version of the grid loops in
// use. Only tests call these; the components they steer include this
// header to read the choice.
#pragma once

#include "audio/grids/grid_loops.hpp"

namespace tavrel::audio {

// How the resampler behaves from now on.
enum class ResamplerMode {
  normal,        // as built
  missing,       // resampler_available() is false
  failing,       // every call throws OtherFailure("resampler failed for testing")
  out_of_memory  // every call throws std::bad_alloc
};
void set_resampler_mode_for_testing(ResamplerMode mode);

namespace grid {
// Use `level` from now on (only one that the processor runs); ValueFailure
// for one it does not.
void set_level_for_testing(Level level);
}  // namespace grid

}  // namespace tavrel::audio
