// HTTP status codes as errors: a response whose status fails a request
// carries it in this category, whose message is the status line's meaning
// ("HTTP 404 Not Found").
#pragma once

#include <system_error>

namespace platform {

const std::error_category& httpStatusCategory();
std::error_code httpStatusError(long status);

}  // namespace platform
