// The two exported factories.
#include "diagnostics.h"
#include "media_converter.h"

namespace {

// The source file's name without its directories, as assertion lines show it.
const char* SourceBaseName(const char* path) {
    const char* base = path;
    // Both separators count, so "src/a\b.cpp" gives "b.cpp"; a path without any comes back whole,
    // because base starts at its first character.
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// The text is built in a stack buffer, and just when the mask admits errors; cm_assertion_report
// runs whatever the mask says.
void ReportAssertion(int line, const char* expression) {
    if (get_external_trace_mask() >= TRACE_LEVEL_ERROR) {
        char buffer[1024];
        CCmTextFormator text(buffer, sizeof buffer);
        text << SourceBaseName(__FILE__) << ":" << line << " Assert failed: " << expression;
        util_adapter_trace(TRACE_LEVEL_ERROR, nullptr, buffer, text.tell());
    }
    cm_assertion_report();
}

vyr::CMediaConverter* NewComponent(IConvertSink* sink) {
    try {
        return new vyr::CMediaConverter(sink);
    } catch (...) {
        // Nothing may cross into the host: no object, and the caller sees a null pointer.
        return nullptr;
    }
}

}  // namespace

// Contains a return, so it fits just functions that return a result code. The argument is also
// turned into text for the trace line, and __LINE__ gives the line where the macro is used.
#define MC_CHECK_OUT_POINTER(pointer)        \
    if (!(pointer)) {                        \
        ReportAssertion(__LINE__, #pointer); \
        return RC_NULL_POINTER;              \
    }

extern "C" int32_t CreateMediaRecord(IVyrMediaRecord** ppMediaRecord) {
    MC_CHECK_OUT_POINTER(ppMediaRecord);
    vyr::CMediaConverter* object = NewComponent(nullptr);
    // A failed construction gives the same code as a null out pointer, but here the caller's
    // pointer is also set to null.
    if (!object) {
        *ppMediaRecord = nullptr;
        return RC_NULL_POINTER;
    }
    object->AddReference();
    *ppMediaRecord = object;
    return RC_OK;
}

extern "C" int32_t CreateMediaConverter(IVyrMediaConverter** ppMediaConverter, IConvertSink* sink) {
    MC_CHECK_OUT_POINTER(ppMediaConverter);
    vyr::CMediaConverter* object = NewComponent(sink);
    if (!object) {
        *ppMediaConverter = nullptr;
        return RC_NULL_POINTER;
    }
    // Counted before the pointer is handed out, so the caller receives an object that already
    // holds one reference.
    object->AddReference();
    *ppMediaConverter = object;
    return RC_OK;
}
