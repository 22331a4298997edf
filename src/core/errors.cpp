/*
 * Gets an error's text by rethrowing the pointer and testing the exception's dynamic type.
 */
#include "errors.h"

namespace merlon {

QString errorText(const std::exception &error)
{
    // Uses the stored QString, sparing a decode of what().
    if (auto *own = dynamic_cast<const MerlonError *>(&error))
        return own->message();
    return QString::fromUtf8(error.what());
}

QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace merlon
