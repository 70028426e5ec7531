// A thread that runs one function and hands its result, or its exception, to the main
// thread.
//
//   auto* t = new TAnonymousThread<std::string>(
//       [] { return FetchSomething(); },                     // on the new thread
//       [](const std::exception& E) { ... },                  // main thread, on failure
//       [](const std::string& Result) { ... });               // main thread, on success
//   t->Start();   // the object frees itself once the main thread has been told
//
// Without an error procedure a failed run hands the finished procedure the default
// value. When the application is already shutting down nobody is told. The function must
// own what it uses: it may still run when the caller is gone.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

// Stands for a thrown object that is not a std::exception; carries the thrown type's name.
class EAnonymousThreadException : public std::runtime_error {
 public:
  explicit EAnonymousThreadException(const std::string& ClassName)
      : std::runtime_error(ClassName) {}
};

namespace anon_thread_detail {
// The name of the type being thrown right now (inside a catch), demangled when possible.
std::string CurrentExceptionTypeName();
}  // namespace anon_thread_detail

template <class T>
class TAnonymousThread {
 public:
  using TThreadFunc = std::function<T()>;
  using TOnErrorProc = std::function<void(const std::exception&)>;
  using TOnFinishedProc = std::function<void(const T&)>;

  // Created suspended; Start runs it. Allocate with new: it frees itself.
  TAnonymousThread(TThreadFunc ThreadFunc, TOnErrorProc OnError, TOnFinishedProc OnFinished)
      : FThreadFunc(std::move(ThreadFunc)),
        FOnErrorProc(std::move(OnError)),
        FOnFinishedProc(std::move(OnFinished)) {}
  TAnonymousThread(const TAnonymousThread&) = delete;
  TAnonymousThread& operator=(const TAnonymousThread&) = delete;

  void Start() { std::thread([this] { Execute(); }).detach(); }

 private:
  void Execute() {
    try {
      FResult = FThreadFunc();
    } catch (const std::exception&) {
      FError = std::current_exception();
    } catch (...) {
      FError = std::make_exception_ptr(
          EAnonymousThreadException(anon_thread_detail::CurrentExceptionTypeName()));
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QCoreApplication::closingDown()) {
      delete this;
      return;
    }
    QMetaObject::invokeMethod(app, [this] { Terminated(); }, Qt::QueuedConnection);
  }

  // On the main thread, once the run has ended.
  void Terminated() {
    try {
      if (FError && FOnErrorProc) {
        try {
          std::rethrow_exception(FError);
        } catch (const std::exception& E) {
          FOnErrorProc(E);
        }
      } else if (FOnFinishedProc) {
        FOnFinishedProc(FResult);
      }
    } catch (...) {
      // Nobody waits for the procedures; an escaping exception would end the event loop.
    }
    delete this;
  }

  TThreadFunc FThreadFunc;
  TOnErrorProc FOnErrorProc;
  TOnFinishedProc FOnFinishedProc;
  T FResult{};
  std::exception_ptr FError;
};
