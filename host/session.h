// The host library's logic: the application, its game windows by number,
// the main loop and clock, gestures, the alert, open panels and rendering,
// over the platform's host API. Every call but the marked ones runs on the
// main thread; exports.cpp checks that before it calls in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hmhost {

bool CreateApplication();
// True once the application exists and the caller is its main thread.
bool OnMainThread();
int32_t TerminateRequests();  // any thread

int32_t CreateGameWindow(int32_t width, int32_t height);
bool SetGameColor(int32_t window, float red, float green, float blue, float alpha);
bool SetGameImage(int32_t window, const uint8_t* pixels, int32_t width, int32_t height,
                  int32_t rowBytes);
bool ResizeWindow(int32_t window, int32_t width, int32_t height);
bool Click(int32_t window, double x, double y);
bool WindowSize(int32_t window, int32_t* width, int32_t* height);

int32_t RunOnce();
void Drain();
void RunFor(double seconds);
bool RunUntil(int32_t (*done)(void*), void* context, double timeoutSeconds);
double MediaTime();  // any thread
void SetManualClock(double t);
void AdvanceClock(double seconds);
void UseRealClock();

bool SendScroll(double deltaX, double deltaY, int32_t phase, int32_t momentumPhase, bool precise,
                bool inverted, uint64_t modifierFlags);
bool SendMagnify(double magnification, int32_t phase, uint64_t modifierFlags);
bool SendRotate(float degrees, int32_t phase, uint64_t modifierFlags);
int32_t SendPinch(const std::vector<double>& magnifications, uint64_t modifierFlags);
int32_t SendRotation(const std::vector<float>& degrees, uint64_t modifierFlags);

// The alert on screen: a text (false when there is none or no such text),
// the window it is a sheet on (0 not one of ours, -1 no alert), a press.
bool AlertText(int32_t which, std::string* text);
int32_t AlertWindow();
int32_t PressAlertButton(int32_t index);

void AnswerOpenPanels(int32_t response, const char* paths);
int32_t OpenPanelCount();
bool OpenPanelMessage(std::string* text);
bool OpenPanelRefusal(std::string* text);

bool RenderWindowPNG(int32_t window, double mediaTime, const std::string& path);
bool RenderWindowJPEG(int32_t window, double mediaTime, const std::string& path, int32_t quality);
bool RenderWindowRGBA(int32_t window, double mediaTime, uint8_t* pixels, int32_t width,
                      int32_t height, int32_t rowBytes);

}  // namespace hmhost
