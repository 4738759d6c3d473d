// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/UploadHost.h"

#include "platform/posix/SysUtils.h"

void TUploadHost::ShowException(const std::exception& Error)
{
    const auto* own = dynamic_cast<const Exception*>(&Error);
    ShowError(own ? own->Message() : std::string(Error.what()));
}
