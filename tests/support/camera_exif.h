// A camera's EXIF block in a JPEG, for the fitting tests: what fitting must turn by and drop.
#pragma once

#include <string>

namespace testing_support {

// jpeg with an EXIF block of a camera added after its start: the orientation tag, a camera
// make and serial number ("QuendralTestCam", "SN-0042-SECRET"), and a GPS position.
std::string withCameraExif(const std::string& jpeg, int orientation);

} // namespace testing_support
