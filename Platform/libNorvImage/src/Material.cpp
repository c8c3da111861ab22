// Material operators pass input 0's pixels through.
#include <Norv/Image/Material.h>
#include <Norv/Image/Row.h>

namespace Norv {
namespace Image {

void Material::_validate(bool) { copy_info(0); }

void Material::engine(int y, int x, int r, ChannelSet channels, Row& row)
{
    if (Iop* in = iop(0))
        in->get(y, x, r, channels, row);
    else
        row.erase(channels);
}

} // namespace Image
} // namespace Norv
