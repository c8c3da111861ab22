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
Norv::Image::Op* buildReadMesh(Norv::Image::Node* node);
Norv::Image::Op* buildSphere(Norv::Image::Node* node);
Norv::Image::Op* buildCube(Norv::Image::Node* node);
Norv::Image::Op* buildPlane(Norv::Image::Node* node);
Norv::Image::Op* buildCamera(Norv::Image::Node* node);
Norv::Image::Op* buildPointLight(Norv::Image::Node* node);
Norv::Image::Op* buildSpotLight(Norv::Image::Node* node);
Norv::Image::Op* buildDirectionalLight(Norv::Image::Node* node);
Norv::Image::Op* buildScene(Norv::Image::Node* node);
// The material classes, each under its own name.
void registerMaterialNodes(const char* stamp);

} // namespace Ambrel
