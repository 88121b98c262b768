// The export and import as background jobs: one worker thread at a time,
// watched by the windows through JobDone() and the progress cells.
#include "app/Hooks.h"
#include "app/ThreadMessages.h"
#include "store/Bbs.h"

namespace {
void JoinAndDelete(std::thread* t) {
    if (t->joinable()) t->join();
    delete t;
}
}  // namespace

// The line writer must outlive the job (WaitJob or JobDone).
void cBbs::StartExport(int slot, int32_t bbsId, const std::string& path, bool quiet, cTextLineWriter* lines) {
    WaitJob();
    m_jobStop = false;
    m_jobDone = false;
    m_job.reset(new std::thread([this, slot, bbsId, path, quiet, lines]() {
        PostThreadMessage(UM_JOB3_STARTED);
        ThreadError().line.clear();
        m_jobResult = ExportBbs(slot, bbsId, path.c_str(), lines);
        m_jobError = LastErrorLine();
        m_jobStop = true;
        m_jobDone = true;
        if (!quiet) PlaySoundEvent(4);
    }), JoinAndDelete);
}

void cBbs::StartImport(int slot, int32_t bbsId, const std::string& path, bool quiet) {
    WaitJob();
    m_jobStop = false;
    m_jobDone = false;
    m_job.reset(new std::thread([this, slot, bbsId, path, quiet]() {
        PostThreadMessage(UM_JOB4_STARTED);
        ThreadError().line.clear();
        m_jobResult = ImportBbs(slot, bbsId, path.c_str(), quiet);
        m_jobError = LastErrorLine();
        m_jobStop = true;
        m_jobDone = true;
        if (!quiet) PlaySoundEvent(4);
    }), JoinAndDelete);
}

void cBbs::StopJob() { m_jobStop = true; }
bool cBbs::JobDone() const { return m_jobDone.load(); }
int cBbs::JobResult() const { return m_jobResult.load(); }

std::string cBbs::JobError() const { return m_jobDone.load() ? m_jobError : std::string(); }

int cBbs::WaitJob() {
    m_job.reset();
    return m_jobResult.load();
}
