// IVLMSceneService — the capture service of "vlmkit.dll" as the module calls it, and the library's
// two factory exports (CreateVLMSceneService / DestroyVLMSceneService).
//
// The slot numbers are a binary contract with a library built by someone else: every virtual
// function below takes exactly one vtable entry, in declaration order, slot 0 first. The module
// calls slots 1, 2, 3, 18, 19 and 20; the others keep their place with a name that says they are
// never called. As with the voice engine (voice/ivoice_helper.h), slot 0 is the virtual destructor
// on Windows (one entry with MSVC) and a plain virtual function nobody calls on posix, where a
// virtual destructor would take two entries and shift every later slot; the service is destroyed
// with DestroyVLMSceneService only.
//
// Threads: the module calls Init, Uninit and SetLogCallback on the main thread and the capture
// slots (3, 18, 19) on the voice service's screenshot worker; the library delivers the capture and
// log callbacks on threads of its own. Uninit returns only after the library's threads stopped
// calling back.
#pragma once

#include <cstdint>

// The window a service captures (HWND on Windows; a vt_desktop handle on posix).
using vlm_window_handle = void *;

// Completion of one CaptureScreenAsync, on a thread of the library. `base64` is the image as
// Base64 text (null on failure), valid only during the call; `width` and `height` are the image's
// size (the module does not use them); `err_code` is 0 on success; `err_msg` may be null.
using VLMCaptureCallback = void (*)(const char *base64, int32_t width, int32_t height, int32_t err_code,
                                    const char *err_msg, void *user_data);
// A log line of the library: 0 trace, 1 info, 2 warning, 3 error.
using VLMLogCallback = void (*)(int32_t level, const char *message);

class IVLMSceneService {
public:
#if defined(_WIN32)
    virtual ~IVLMSceneService() {}                                   // 0
#else
    virtual void Slot0Unused() = 0;                                  // 0 (never called)
#endif
    virtual bool Init(vlm_window_handle hwnd) = 0;                   // 1: binds the service to the window
    virtual void Uninit() = 0;                                       // 2: before DestroyVLMSceneService
    virtual void CaptureScreenAsync(int32_t max_size, VLMCaptureCallback cb, void *user_data) = 0;  // 3
    virtual void Slot4Unused() = 0;                                  // 4 (never called)
    virtual void Slot5Unused() = 0;                                  // 5 (never called)
    virtual void Slot6Unused() = 0;                                  // 6 (never called)
    virtual void Slot7Unused() = 0;                                  // 7 (never called)
    virtual void Slot8Unused() = 0;                                  // 8 (never called)
    virtual void Slot9Unused() = 0;                                  // 9 (never called)
    virtual void Slot10Unused() = 0;                                 // 10 (never called)
    virtual void Slot11Unused() = 0;                                 // 11 (never called)
    virtual void Slot12Unused() = 0;                                 // 12 (never called)
    virtual void Slot13Unused() = 0;                                 // 13 (never called)
    virtual void Slot14Unused() = 0;                                 // 14 (never called)
    virtual void Slot15Unused() = 0;                                 // 15 (never called)
    virtual void Slot16Unused() = 0;                                 // 16 (never called)
    virtual void Slot17Unused() = 0;                                 // 17 (never called)
    virtual bool IsWindowValid() = 0;                                // 18
    virtual bool IsWindowForeground() = 0;                           // 19
    virtual void SetLogCallback(VLMLogCallback cb, void *user_data) = 0;  // 20: the module passes no user data

protected:
#if !defined(_WIN32)
    ~IVLMSceneService() = default;  // destroyed through DestroyVLMSceneService, never through this type
#endif
};

// The factory exports of "vlmkit.dll", looked up by these names.
inline constexpr const char *kVlmLibraryName = "vlmkit.dll";
inline constexpr const char *kCreateVLMSceneServiceExport = "CreateVLMSceneService";
inline constexpr const char *kDestroyVLMSceneServiceExport = "DestroyVLMSceneService";
using CreateVLMSceneServiceFn = IVLMSceneService *(*)();
using DestroyVLMSceneServiceFn = void (*)(IVLMSceneService *service);

// Number of slots; the plain-C test service fills a table of this many entries.
inline constexpr int kVlmSceneServiceSlotCount = 21;
