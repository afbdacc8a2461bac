#ifndef COREKIT_CM_FUNC_TRACER_H
#define COREKIT_CM_FUNC_TRACER_H

#include <string>

// Traces, at the information level, the entry into a scope and the exit from it:
// "<text> enter" and "<text> leave, <n> ms".
class CCmUtilFuncTracer {
public:
    CCmUtilFuncTracer(const char* module, const char* text);
    ~CCmUtilFuncTracer();
    CCmUtilFuncTracer(const CCmUtilFuncTracer&) = delete;
    CCmUtilFuncTracer& operator=(const CCmUtilFuncTracer&) = delete;

private:
    const char* module_;
    std::string text_;
    unsigned long long startUs_;
};

#endif
