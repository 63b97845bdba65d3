#version 120
// Does not compile: glslang's error names the line.
uniform vec3 tint;

void main() {
    gl_FragColor = vec4(tint * brightness, 1.0);
}
