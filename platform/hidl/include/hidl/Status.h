// The status of a HIDL call: an exception code (0 when the call went through) with a message,
// and the transport error behind a failed transaction. Return<T> carries a value or a status.
#pragma once

#include <utils/Errors.h>

#include <string>
#include <utility>

namespace android {
namespace hardware {

class Status {
  public:
    enum Exception : int32_t {
        EX_NONE = 0,
        EX_SECURITY = -1,
        EX_BAD_PARCELABLE = -2,
        EX_ILLEGAL_ARGUMENT = -3,
        EX_NULL_POINTER = -4,
        EX_ILLEGAL_STATE = -5,
        EX_NETWORK_MAIN_THREAD = -6,
        EX_UNSUPPORTED_OPERATION = -7,
        EX_HAS_REPLY_HEADER = -128,
        EX_TRANSACTION_FAILED = -129,
    };

    static Status ok() { return Status(); }
    static Status fromExceptionCode(int32_t exception, const std::string& message = "") {
        return Status(exception, exception == EX_TRANSACTION_FAILED ? FAILED_TRANSACTION : OK,
                      message);
    }
    // A transport failure: EX_TRANSACTION_FAILED with the status_t behind it.
    static Status fromStatusT(status_t status) {
        return status == OK ? Status() : Status(EX_TRANSACTION_FAILED, status, "");
    }

    Status() = default;
    bool isOk() const { return mException == EX_NONE; }
    int32_t exceptionCode() const { return mException; }
    status_t transactionError() const { return mErrorCode; }
    const std::string& exceptionMessage() const { return mMessage; }
    std::string description() const;

  private:
    Status(int32_t exception, status_t error, std::string message)
        : mException(exception), mErrorCode(error), mMessage(std::move(message)) {}

    int32_t mException = EX_NONE;
    status_t mErrorCode = OK;
    std::string mMessage;
};

namespace details {
class return_status {
  public:
    return_status() = default;
    explicit return_status(Status s) : mStatus(std::move(s)) {}
    bool isOk() const { return mStatus.isOk(); }
    bool isDeadObject() const {
        return !mStatus.isOk() && mStatus.transactionError() == DEAD_OBJECT;
    }
    const Status& status() const { return mStatus; }
    std::string description() const { return mStatus.description(); }

  protected:
    Status mStatus;
};
}  // namespace details

template <typename T>
class Return : public details::return_status {
  public:
    Return(T value) : mValue(std::move(value)) {}  // NOLINT: as the platform's
    Return(Status s) : details::return_status(std::move(s)), mValue() {}  // NOLINT
    // The value; only meaningful when isOk().
    T withDefault(T fallback) const { return isOk() ? mValue : fallback; }
    operator T() const { return mValue; }  // NOLINT
    const T& value() const { return mValue; }

  private:
    T mValue;
};

template <>
class Return<void> : public details::return_status {
  public:
    Return() = default;
    Return(Status s) : details::return_status(std::move(s)) {}  // NOLINT
};

inline Return<void> Void() { return Return<void>(); }

}  // namespace hardware
}  // namespace android
