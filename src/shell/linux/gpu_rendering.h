#pragma once
// Whether the web view may draw with the GPU.
//
// Inside the sandbox the web process reaches the GPU only through a DRM render node. Without
// one (virtual machines, headless X servers) the hardware-accelerated path leaves the view
// blank, so the view then draws in software, which also saves the software GL stack's memory.
namespace corvane::shell::linux_backend {

// True when /dev/dri holds a render node (renderD*).
bool gpu_render_node_present();

}  // namespace corvane::shell::linux_backend
