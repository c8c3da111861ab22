// What operators report (progress, messages, questions) shown on the terminal.
#pragma once

#include "ambrel/Progress.h"

#include <Norv/Image/HostServices.h>

#include <cstdio>

namespace Ambrel {

class ConsoleServices : public Norv::Image::HostServices {
public:
  ConsoleServices(TerminalProgress* progress, std::FILE* messages, bool answerYes = true)
      : progress_(progress), messages_(messages), answerYes_(answerYes) {}

  void progressMessage(const Norv::Image::Op& op, const std::string& text) override;
  void progressFraction(const Norv::Image::Op& op, double fraction, int flags) override;
  void progressDismiss(const Norv::Image::Op& op) override;
  // Alerts and information go to the terminal; questions get the set answer.
  int message(const Norv::Image::Op& op, char type, const std::string& text) override;

private:
  TerminalProgress* progress_;
  std::FILE* messages_;
  bool answerYes_;
};

}  // namespace Ambrel
