#include "ambrel/ConsoleServices.h"

#include <Norv/Image/Op.h>

#include <cmath>

namespace Ambrel {

void ConsoleServices::progressMessage(const Norv::Image::Op&, const std::string& text) {
  if (progress_) progress_->update(NAN, text);
}

void ConsoleServices::progressFraction(const Norv::Image::Op&, double fraction, int) {
  if (progress_) progress_->update(fraction);
}

void ConsoleServices::progressDismiss(const Norv::Image::Op&) {}

int ConsoleServices::message(const Norv::Image::Op& op, char type, const std::string& text) {
  const std::string name = op.node_name().empty() ? std::string(op.Class()) : op.node_name();
  const char* kind = type == '!' ? "alert" : type == '?' ? "question" : "message";
  // Text from operators is shown as it stands.
  std::string line = name + " " + kind + ": " + text;
  if (type == '?') line += answerYes_ ? " (answered yes)" : " (answered no)";
  if (progress_) {
    progress_->note(line);
  } else if (messages_) {
    std::fprintf(messages_, "%s\n", line.c_str());
    std::fflush(messages_);
  }
  return type == '?' ? (answerYes_ ? 1 : 0) : 1;
}

}  // namespace Ambrel
