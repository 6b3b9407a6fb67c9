#pragma once

namespace sorvane {

// Whether the calling thread has read from the storage (not from the system's
// cache of files) since it last asked, or since it started; false where the
// system does not say.
bool readFromStorageSinceAsked() noexcept;

}  // namespace sorvane
