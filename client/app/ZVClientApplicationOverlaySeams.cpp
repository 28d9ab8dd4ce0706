// Where the overlay meets the microphone controls: until those exist, the overlay lists the
// microphones by name here. Each function has the shape its final owner gives it, so the owner
// replaces its body.
#include "client/app/ZVClientApplication.h"

#include "client/app/ZVI18n.h"

namespace corvessa {


}  // namespace corvessa
