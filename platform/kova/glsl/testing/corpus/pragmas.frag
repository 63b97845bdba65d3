#version 120
#pragma kova uniform base color
#pragma kova uniform missing color
#pragma kova
#pragma kova uniform base colour
/* #pragma kova uniform hidden color */
// #pragma kova uniform hidden color
uniform vec3 base;
uniform vec3 hidden;

void main() {
    gl_FragColor = vec4(base + hidden, 1.0);
}
