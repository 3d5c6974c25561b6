#pragma once

// What dispsrvd says about itself: banner parts and default paths.
const char* getProgramDescription();
const char* getProjectVersion();
// The compiler's __DATE__ ("May  9 2022") and __TIME__ ("06:56:14") of this build.
const char* getProgramBuildDate();
const char* getProgramBuildTime();
const char* getDefaultConfigFile();
const char* getDefaultDevice();
