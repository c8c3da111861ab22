// The host's node graph, built from a script and saved back to one.
#pragma once

#include "ambrel/Script.h"

#include <Norv/Image/Node.h>

#include <memory>
#include <string>
#include <vector>

namespace Ambrel {

class Graph {
public:
  Graph() = default;
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Makes every node (classes must be registered), loads its knobs through
  // from_script and connects the inputs; sets the script's views. Throws
  // ScriptError naming the file, the node and the knob. A knob name that the
  // class does not have is a warning (warnings()), not a failure; its text
  // is kept and saved back, so that saving loses nothing.
  static std::unique_ptr<Graph> fromScript(const Script& script);

  // Nodes with their knobs' current script text (defaults left out).
  Script toScript() const;

  Norv::Image::Node* find(const std::string& name) const;
  const std::vector<std::unique_ptr<Norv::Image::Node>>& nodes() const { return nodes_; }
  const std::vector<std::string>& warnings() const { return warnings_; }
  const std::string& path() const { return path_; }
  const std::vector<std::string>& views() const { return views_; }
  int firstFrame() const { return firstFrame_; }
  int lastFrame() const { return lastFrame_; }

private:
  std::string path_;
  std::vector<std::string> views_;
  int firstFrame_ = 1, lastFrame_ = 1;
  std::vector<std::unique_ptr<Norv::Image::Node>> nodes_;
  // Per node (same order): knobs of the script that the class does not have.
  std::vector<std::vector<std::pair<std::string, std::string>>> unknownKnobs_;
  std::vector<std::string> warnings_;
};

}  // namespace Ambrel
