// SPDX-License-Identifier: Apache-2.0
/* Structured storage: files that hold named streams in directories.
 *
 * A flat C interface on opaque handles. Every function returns a storeError;
 * 0 is success. Handles are opaque pointer-sized values, 0 meaning none; an
 * opened handle holds one reference, store_acquireHandle adds one and
 * store_releaseHandle drops one (the last one closes). A handle that is null,
 * unknown or already closed gives a non-zero code, never undefined behaviour.
 *
 * The on-disk form is an SQLite database (see docs/storage-format.md).
 */
#ifndef TAM_PLATFORM_STORE_STORE_H
#define TAM_PLATFORM_STORE_STORE_H

#include <stdint.h>

#if defined(__GNUC__)
#define STORE_API __attribute__((visibility("default")))
#else
#define STORE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* storeHandle;
typedef storeHandle storeFileHandle;
typedef storeHandle storeStreamHandle;
typedef uint32_t storeError;

/* Error codes. */
#define store_E_None 0u
#define store_E_AccessViolation 1u /* write on a stream opened for reading */
#define store_E_CantRead 2u        /* the file could not be read */
#define store_E_CantWrite 3u       /* the file could not be written */
#define store_E_InvalidAccess 4u   /* unknown access mode */
#define store_E_InvalidParameter 5u
#define store_E_NotExists 6u     /* file or stream missing (mode 3) */
#define store_E_InvalidHandle 7u /* null, unknown or closed handle */
#define store_E_NotStorage 8u    /* not a storage file, or another application id */
#define store_E_Corrupt 9u       /* a storage file that is damaged */
#define store_E_OutOfMemory 10u
#define store_E_TooLarge 11u      /* a stream would outgrow 32-bit offsets or the largest row */
#define store_E_AlreadyExists 12u /* a new file's name was taken while it was built */
#define store_E_Refused 13u       /* the placing hook refused a new file */

/* Access modes. */
#define store_AccessReadOnly 3u /* open an existing file or stream for reading */
#define store_AccessCreate 1u   /* open for writing, creating what is missing */

/* Opens the storage file at pFilename (8-bit path). nPageSize is accepted
 * for compatibility and otherwise ignored. With store_AccessCreate a file
 * that does not exist yet is built beside its final name and appears there,
 * complete, only when its last handle (stream handles included) is released;
 * that release returns store_E_AlreadyExists, and discards the new file, if
 * something took the name meanwhile (store_E_Refused if the placing hook
 * refused it). An existing file is changed in place. With
 * store_AccessReadOnly the file is read whole at once, through one
 * descriptor opened without blocking; the handle keeps reading that file,
 * also when it is replaced or removed under its name. *phFile is 0 unless the
 * call succeeds. */
STORE_API storeError store_openFile(const char* pFilename, uint32_t nAccessMode, uint16_t nPageSize,
                                    storeFileHandle* phFile);

/* Opens the stream pName in directory pPath of an open file; directory and
 * name are compared as exact byte strings. The stream holds its own reference
 * on the file, so the file handle may be released first. Opening a stream
 * that is open already shares its contents. *phStream is 0 unless the call
 * succeeds. */
STORE_API storeError store_openStream(storeFileHandle hFile, const char* pPath, const char* pName,
                                      uint32_t nAccessMode, storeStreamHandle* phStream);

/* Reads up to nBytes at nOffset; *pnDone (required) receives the bytes read
 * (0 at or past the end, which is not an error). */
STORE_API storeError store_readStream(storeStreamHandle hStream, uint32_t nOffset, void* pBuffer,
                                      uint32_t nBytes, uint32_t* pnDone);

/* Writes nBytes at nOffset, growing the stream (with zero bytes where a gap
 * opens); *pnDone (required) receives the bytes written: all or, on error,
 * none. */
STORE_API storeError store_writeStream(storeStreamHandle hStream, uint32_t nOffset,
                                       const void* pBuffer, uint32_t nBytes, uint32_t* pnDone);

STORE_API storeError store_getStreamSize(storeStreamHandle hStream, uint32_t* pnSize);
/* Cuts or grows the stream; grown bytes are zero. */
STORE_API storeError store_setStreamSize(storeStreamHandle hStream, uint32_t nSize);

/* Makes buffered writes of the stream reach the file, in one transaction.
 * A stream's contents are also written when its last handle is released. */
STORE_API storeError store_flushStream(storeStreamHandle hStream);

/* Handles of files and streams alike. A released handle is never reused.
 * The release that closes a stream or file returns the error of writing it
 * out (and of moving a new file into place). */
STORE_API storeError store_acquireHandle(storeHandle hHandle);
STORE_API storeError store_releaseHandle(storeHandle hHandle);

/* Hooks on the files that store_openFile creates; files changed in place are
 * never told. Each is one process-wide function with the context it is
 * called with, set by its store_set*Hook (a null hook tells nobody). They are
 * called on the thread of the call that made the event, outside the
 * library's lock, so a hook may call the library; a hook must not throw.
 * pFilename is always the name as given to store_openFile. For one new file
 * the order is: temporary, placing, then created or not created. */

/* A new file stands complete under its name. */
typedef void (*storeFileCreatedHook)(const char* pFilename, void* pContext);
STORE_API storeError store_setFileCreatedHook(storeFileCreatedHook pHook, void* pContext);

/* A new file is complete in its temporary pTemporary (in the same directory
 * as pFilename) and is about to get its name; nFd is a descriptor of the
 * temporary, read-write where its mode allows, valid during the call only
 * (-1 when it could not be opened), so that the hook may, say, set its
 * owner. Returning 0 lets
 * the file be placed; any other value refuses it: the temporary is removed,
 * the not-created hook hears of it with ECANCELED and the release returns
 * store_E_Refused. */
typedef int (*storeFilePlacingHook)(const char* pFilename, const char* pTemporary, int nFd,
                                    void* pContext);
STORE_API storeError store_setFilePlacingHook(storeFilePlacingHook pHook, void* pContext);

/* A create failed and nothing appeared under the name: at store_openFile
 * (nothing could be built beside the name), or at the last release (a write
 * failed while the file was built, the placing hook refused it, or the name
 * was taken meanwhile). nError is the errno of the step that failed: EEXIST
 * for a name taken, ECANCELED for a refusal, EIO where the failure had no
 * errno of its own. */
typedef void (*storeFileNotCreatedHook)(const char* pFilename, int nError, void* pContext);
STORE_API storeError store_setFileNotCreatedHook(storeFileNotCreatedHook pHook, void* pContext);

/* A new file is about to be built in pTemporary: called before each try to
 * create the temporary, so that a host that must clean up after a process
 * killed while the file was being built can note the name first. A try that
 * fails is followed by the next try or by the not-created hook. Unlike the
 * other hooks it is called with the library's lock held: it must not call
 * the library. */
typedef void (*storeTemporaryHook)(const char* pFilename, const char* pTemporary, void* pContext);
STORE_API storeError store_setTemporaryHook(storeTemporaryHook pHook, void* pContext);

/* Where new files are built. Null or empty (the default): beside their
 * names, as described above. A directory: every later create builds its file
 * there instead, so that building it changes nothing beside its name (for a
 * host that only wants to know what would be made, and refuses every new
 * file in its placing hook); the placing hook's pTemporary then lies in that
 * directory. The text is copied. */
STORE_API storeError store_setBuildDirectory(const char* pDir);

/* Wrappers that take the address of a handle variable: a null handle gives
 * store_E_InvalidHandle without calling the library. */
static inline storeError store_readStreamAt(const storeStreamHandle* ph, uint32_t nOffset,
                                            void* pBuffer, uint32_t nBytes, uint32_t* pnDone) {
    return (ph && *ph) ? store_readStream(*ph, nOffset, pBuffer, nBytes, pnDone)
                       : store_E_InvalidHandle;
}
static inline storeError store_writeStreamAt(const storeStreamHandle* ph, uint32_t nOffset,
                                             const void* pBuffer, uint32_t nBytes,
                                             uint32_t* pnDone) {
    return (ph && *ph) ? store_writeStream(*ph, nOffset, pBuffer, nBytes, pnDone)
                       : store_E_InvalidHandle;
}
static inline storeError store_getStreamSizeOf(const storeStreamHandle* ph, uint32_t* pnSize) {
    return (ph && *ph) ? store_getStreamSize(*ph, pnSize) : store_E_InvalidHandle;
}
static inline storeError store_setStreamSizeOf(const storeStreamHandle* ph, uint32_t nSize) {
    return (ph && *ph) ? store_setStreamSize(*ph, nSize) : store_E_InvalidHandle;
}
static inline storeError store_flushStreamOf(const storeStreamHandle* ph) {
    return (ph && *ph) ? store_flushStream(*ph) : store_E_InvalidHandle;
}

#ifdef __cplusplus
}
#endif

#endif
