// Lets whoever asked for a long piece of work end it early: a question the
// work asks between its steps ("is anyone still waiting for this?"). A
// measurement asks it while it decodes, waits for memory and hands its
// output to the meter; the service answers it from the client's connection.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/failure.hpp"

namespace tavrel::audio {

class Interruption {
 public:
  // Never interrupts.
  Interruption() = default;
  // Interrupts once `requested` returns true; `reason` says why, as the
  // message of the failure that ends the work. `requested` is called from
  // the working thread only, cheaply and often.
  Interruption(std::function<bool()> requested, std::string reason)
      : requested_(std::move(requested)), reason_(std::move(reason)) {}

  bool requested() const { return requested_ && requested_(); }

  // Throws OtherFailure with the reason when the work should end.
  void check() const {
    if (requested()) throw OtherFailure(reason_);
  }

 private:
  std::function<bool()> requested_;
  std::string reason_;
};

}  // namespace tavrel::audio
