// A closure call in a function main never reaches still makes a closure program.
void unused(vec3 n) {
    brdf_kv_diffuse(vec3(1.0), n, 0.0, vec3(0.0));
}

void main() {
    gl_FragColor = vec4(kv_Normal, 1.0);
}
