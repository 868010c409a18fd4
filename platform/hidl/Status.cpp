/*
 * Formats a Status as text: its numeric exception code and name, the transport status for failed
 * transactions, and the message if there is one.
 */
#include "hidl/Status.h"

namespace android {
namespace hardware {

std::string Status::description() const {
    if (isOk()) return "No error";
    // Codes not listed still print their number with "UNKNOWN", so an unrecognised exception stays
    // identifiable.
    std::string s = "Status(" + std::to_string(mException) + ", " + [this] {
        switch (mException) {
            case EX_SECURITY:
                return std::string("EX_SECURITY");
            case EX_BAD_PARCELABLE:
                return std::string("EX_BAD_PARCELABLE");
            case EX_ILLEGAL_ARGUMENT:
                return std::string("EX_ILLEGAL_ARGUMENT");
            case EX_NULL_POINTER:
                return std::string("EX_NULL_POINTER");
            case EX_ILLEGAL_STATE:
                return std::string("EX_ILLEGAL_STATE");
            case EX_NETWORK_MAIN_THREAD:
                return std::string("EX_NETWORK_MAIN_THREAD");
            case EX_UNSUPPORTED_OPERATION:
                return std::string("EX_UNSUPPORTED_OPERATION");
            case EX_TRANSACTION_FAILED:
                return std::string("EX_TRANSACTION_FAILED");
            default:
                return std::string("UNKNOWN");
        }
    }() + ")";
    // Only a transaction failure appends mErrorCode; for other exceptions it is left out.
    if (mException == EX_TRANSACTION_FAILED) s += ": status " + std::to_string(mErrorCode);
    if (!mMessage.empty()) s += ": '" + mMessage + "'";
    return s;
}

}  // namespace hardware
}  // namespace android
