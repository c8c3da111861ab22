// Builders of the built-in classes (registered by registerBuiltinNodes).
#pragma once

namespace Norv {
namespace Image {
class Op;
class Node;
} // namespace Image
} // namespace Norv

namespace Ambrel {

Norv::Image::Op* buildRead(Norv::Image::Node* node);
Norv::Image::Op* buildWrite(Norv::Image::Node* node);
Norv::Image::Op* buildConstant(Norv::Image::Node* node);
Norv::Image::Op* buildModifyMetaData(Norv::Image::Node* node);
Norv::Image::Op* buildJoinViews(Norv::Image::Node* node);

} // namespace Ambrel
