#pragma once

// Whether a sound server answers now, waiting at most `timeoutMs`; one is
// never started for the asking. Says nothing in the log: it is asked again
// and again while the server is away.
bool SoundServerAnswers(int timeoutMs);
