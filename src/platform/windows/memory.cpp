#include "platform/memory.h"

#include <windows.h>

#include <algorithm>

namespace imgbatch::platform {

uint64_t hostMemoryLimit() {
  uint64_t limit = 0;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) limit = status.ullAvailPhys;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                nullptr)) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    uint64_t jobLimit = 0;
    if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) jobLimit = job.ProcessMemoryLimit;
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) && job.JobMemoryLimit != 0)
      jobLimit =
          jobLimit == 0 ? job.JobMemoryLimit : std::min<uint64_t>(jobLimit, job.JobMemoryLimit);
    if (jobLimit != 0) limit = limit == 0 ? jobLimit : std::min(limit, jobLimit);
  }
  return limit;
}

}  // namespace imgbatch::platform
