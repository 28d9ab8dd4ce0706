// The XDND source of file drags out of this program's windows.
#include "platform/FileDragSource.h"

namespace corvessa::platform {

std::shared_ptr<FileDragSource> makeX11FileDragSource() { return nullptr; }

}  // namespace corvessa::platform
