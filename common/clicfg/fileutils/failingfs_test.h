// A file system for tests that fails a chosen step of a write.
#pragma once

#include <cerrno>
#include <memory>
#include <string>

#include "platform/fs/fs.h"

namespace common::clicfg::testing {

namespace fs = platform::fs;
using platform::Error;

// Passes every call to an in-memory file system, failing the chosen step.
struct FailingFs : fs::FileSystem {
    // Chooses which operation returns an injected error; None passes every call through.
    // SyncInvalid gives EINVAL and SyncOther gives EIO, so code that tolerates an invalid-argument
    // sync can be told apart from code that must fail.
    enum class Step { None, Open, Write, SyncInvalid, SyncOther, Close, Rename };
    fs::FsPtr base = fs::NewMemFs();
    // Copied into each file when it is opened, so changing it later does not affect files already
    // open.
    Step fail = Step::None;

    struct WrappedFile : fs::File {
        std::unique_ptr<fs::File> f;
        Step fail;
        WrappedFile(std::unique_ptr<fs::File> f, Step fail) : f(std::move(f)), fail(fail) {}
        const std::string& Name() const override { return f->Name(); }
        platform::Result<size_t> Read(char* b, size_t n) override { return f->Read(b, n); }
        Error Write(std::string_view d) override {
            // Returns the error without passing the data on, so nothing reaches the base file.
            if (fail == Step::Write) return fs::MakePathError("write", f->Name(), ENOSPC);
            return f->Write(d);
        }
        Error Sync() override {
            if (fail == Step::SyncInvalid) return fs::MakePathError("sync", f->Name(), EINVAL);
            if (fail == Step::SyncOther) return fs::MakePathError("sync", f->Name(), EIO);
            return f->Sync();
        }
        Error Close() override {
            // The real close runs first, so the base file is closed even when a close failure is
            // reported.
            Error e = f->Close();
            if (fail == Step::Close) return fs::MakePathError("close", f->Name(), EIO);
            return e;
        }
        platform::Result<fs::FileInfo> Stat() override { return f->Stat(); }
    };

    platform::Result<std::unique_ptr<fs::File>> OpenFile(const std::string& p, int flags, uint32_t perm) override {
        // Only opens that ask for writing fail; opens for reading still reach the base.
        if (fail == Step::Open && (flags & fs::kWrite)) return fs::MakePathError("open", p, EACCES);
        auto r = base->OpenFile(p, flags, perm);
        if (!r.ok()) return r.error();
        return std::unique_ptr<fs::File>(std::make_unique<WrappedFile>(std::move(r.value()), fail));
    }
    platform::Result<fs::FileInfo> Stat(const std::string& p) override { return base->Stat(p); }
    platform::Result<fs::FileInfo> Lstat(const std::string& p) override { return base->Lstat(p); }
    Error Mkdir(const std::string& p, uint32_t m) override { return base->Mkdir(p, m); }
    Error MkdirAll(const std::string& p, uint32_t m) override { return base->MkdirAll(p, m); }
    Error Rename(const std::string& a, const std::string& b) override {
        // Fails with EXDEV before the base is touched, so the source file stays where it is.
        if (fail == Step::Rename) return fs::MakePathError("rename", a, EXDEV);
        return base->Rename(a, b);
    }
    Error Remove(const std::string& p) override { return base->Remove(p); }
    Error RemoveAll(const std::string& p) override { return base->RemoveAll(p); }
    platform::Result<std::vector<fs::FileInfo>> ReadDir(const std::string& p) override { return base->ReadDir(p); }
    Error Chmod(const std::string& p, uint32_t m) override { return base->Chmod(p, m); }
    Error SyncDir(const std::string& p) override { return base->SyncDir(p); }
    // Reports itself as not being the operating system's file system.
    bool IsOS() const override { return false; }
};

}  // namespace common::clicfg::testing
