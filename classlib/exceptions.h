// The failure classes of the class library. Every failure the tool reports
// derives from Exception and knows its own class name, which the entry prints
// in front of the message.
#pragma once
#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  virtual const char* ClassName() const { return "Exception"; }
  const std::string& Message() const { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

#define XTROV_DECLARE_EXCEPTION(Name, Base)                        \
  class Name : public Base {                                       \
   public:                                                         \
    using Base::Base;                                              \
    const char* ClassName() const override { return #Name; }       \
  }

XTROV_DECLARE_EXCEPTION(EStreamError, Exception);
XTROV_DECLARE_EXCEPTION(EFCreateError, EStreamError);
XTROV_DECLARE_EXCEPTION(EFOpenError, EStreamError);
XTROV_DECLARE_EXCEPTION(EWriteError, EStreamError);
XTROV_DECLARE_EXCEPTION(EReadError, EStreamError);
XTROV_DECLARE_EXCEPTION(EResNotFound, Exception);
XTROV_DECLARE_EXCEPTION(EOutOfMemory, Exception);
XTROV_DECLARE_EXCEPTION(EOSError, Exception);

// An I/O failure of the standard text streams, carrying its code.
class EInOutError : public Exception {
 public:
  explicit EInOutError(int code);
  const char* ClassName() const override { return "EInOutError"; }
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

// The message the class library gives an I/O failure code.
std::string InOutErrorMessage(int code);
